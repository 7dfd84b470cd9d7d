// The library's one card image as the writers made it, and the versions
// (ETags) of what it holds, on the worker.

#include <tqcardreader.h>

#include <cstring>

#include "api.h"
#include "card_read.h"
#include "route_support.h"

namespace tq::bridge {

std::string Api::ImageTag(const std::string& number) {
    // Everything the image gives through the exports, in one string: two
    // images that answer alike share a version. Getters answer from the
    // loaded image, without reader traffic.
    unsigned serial = 0;
    unsigned char type = 0;
    char password[TQ_PASSWORD_SIZE] = {};
    char op[TQ_OPERATOR_SIZE] = {};
    CardHead head{};
    const short results[] = {TQGetSerial(&serial), TQGetCardType(&type), TQGetPassword(password),
                             TQGetPublishOperator(op), TQGetCardHead(&head)};
    std::string key = number + '\n';
    key.append(reinterpret_cast<const char*>(results), sizeof results);
    key.append(reinterpret_cast<const char*>(&serial), sizeof serial);
    key.append(1, static_cast<char>(type));
    key.append(password, sizeof password);
    key.append(op, sizeof op);
    key.append(reinterpret_cast<const char*>(&head), sizeof head);
    for (const tool::RecordRead* read : tool::kRecordReads) {
        std::string record(read->bytes, '\0');
        const short result = read->get(record.data());
        key.append(reinterpret_cast<const char*>(&result), sizeof result);
        key += record;
    }
    std::uint64_t version = 0;
    for (const auto& [known, v] : versions_) {
        if (known == key) {
            version = v;
        }
    }
    if (version == 0) {
        version = nextVersion_++;
        if (versions_.size() >= kVersionsKept) {
            versions_.erase(versions_.begin());
        }
        versions_.emplace_back(std::move(key), version);
    }
    return "\"" + number + "-" + std::to_string(version) + "\"";
}

short Api::LoadCard(std::string& number, std::string& tag) {
    const short status = tool::ReadCardImage();
    if (status != 0) {
        return status;
    }
    unsigned serial = 0;
    TQGetSerial(&serial);
    number = CardNumber(serial);
    tag = ImageTag(number);
    return 0;
}

short Api::EnsureImage() {
    if (image_.loaded) {
        char number[TQ_CARD_NUMBER_SIZE] = {};
        if (TQReadCardNo(number) == 0 &&
            std::string(number, strnlen(number, sizeof number)) == image_.number) {
            return 0;
        }
    }
    // No image of the writers, or one of a card that is no longer there.
    image_ = Image{};
    std::string number, tag;
    const short status = LoadCard(number, tag);
    if (status == 0) {
        image_ = Image::Read(number, tag);
    }
    return status;
}

void Api::ApplyEdits() {
    if (image_.type) {
        TQSetCardType(*image_.type);
    }
    if (image_.password) {
        TQSetPassword(image_.password->c_str());
    }
    if (image_.op) {
        TQSetPublishOperator(image_.op->c_str());
    }
}

void Api::RestoreImage() {
    if (!image_.loaded) {
        return;  // the library may keep the read-only read; no writer counts on it
    }
    std::string number, tag;
    if (LoadCard(number, tag) != 0 || number != image_.number) {
        image_ = Image{};  // the card left: the next write reads it anew
        return;
    }
    if (!image_.Edited()) {
        image_ = Image::Read(number, tag);  // nothing pending: the image follows the card
        return;
    }
    // With edits pending the base stays: when the card changed meanwhile,
    // the write that rests on it is refused (412).
    ApplyEdits();
    image_.tag = ImageTag(number);
}

}  // namespace tq::bridge
