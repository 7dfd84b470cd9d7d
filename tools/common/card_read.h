#pragma once
// Reading the card on the reader into the library's card image, as both
// programs do before they show or edit a card.

namespace tq::tool {

// TQReadCard, after which the image holds no publishing operator but the
// card's own. A type-0 read takes no operator from the card, and the library
// keeps the one it held: an earlier card's, which would then be shown as this
// card's and written onto it by the next record write.
short ReadCardImage();

}  // namespace tq::tool
