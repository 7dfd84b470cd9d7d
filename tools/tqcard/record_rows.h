#pragma once
// The records of the data area as rows: `person get`, `data1` and `info`
// show the same fields under the same keys.

#include <string>
#include <vector>

#include <tqcardreader.h>

#include "output.h"

namespace tq::tool {

std::vector<Output::Row> PersonRows(const PersonInfoRecord& record);
std::vector<Output::Row> Data1Rows(const Data1Record& record);

// The person record as the library reads it.
struct PersonOutcome {
    bool read = false;  // the library could read the data area and type
    short result = -1;
    std::string statusText;
    PersonInfoRecord record{};
};

PersonOutcome GetPerson();

}  // namespace tq::tool
