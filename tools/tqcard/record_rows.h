#pragma once
// The person record as `person get` and `info` read it (its rows, shared
// with the bridge, are the toolkit's record views).

#include <string>

#include <tqcardreader.h>

namespace tq::tool {

// The person record as the library reads it.
struct PersonOutcome {
    bool read = false;  // the library could read the data area and type
    short result = -1;
    std::string statusText;
    PersonInfoRecord record{};
};

PersonOutcome GetPerson();

}  // namespace tq::tool
