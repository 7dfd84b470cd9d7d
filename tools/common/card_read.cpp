/*
 * Passes on the status of a failed read; after a good one, clears the publishing operator for type
 * 0.
 */
#include "card_read.h"

#include <tqcardreader.h>

namespace tq::tool {

short ReadCardImage() {
    const short status = TQReadCard();
    if (status != 0) {
        return status;
    }
    unsigned char type = 0;
    if (TQGetCardType(&type) == 0 && type == 0) {
        TQSetPublishOperator("");
    }
    return 0;
}

}  // namespace tq::tool
