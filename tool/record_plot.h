// The SVG of a record, the same whether the tool has just captured it or
// read it back from a file: one line per block (a gap where the module did
// not sample), one colour per channel of a log.
#pragma once

#include <string>

#include "record.h"

namespace usbdaq::tool {

std::string recordSvg(const RecordData& record);

}  // namespace usbdaq::tool
