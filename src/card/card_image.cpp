/*
 * Resets an image to the state without a card, in which the zero serial makes the getters read
 * again.
 */
#include "card/card_image.h"

#include <cstring>

namespace tq {

void ClearCardFields(CardImage& image) {
    image.CardSerial = 0;
    image.CardType = 0;
    std::memset(image.Password, 0, sizeof image.Password);
    std::memset(image.DataArea, 0, sizeof image.DataArea);
    image.DataLength = 0;
    image.ProvenSerial = 0;
}

}  // namespace tq
