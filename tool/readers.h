// A saved capture or log read back from its file, whichever of the formats
// writers.h writes it is (by its extension).
#pragma once

#include <string>

#include "record.h"

namespace usbdaq::tool {

// Throws std::runtime_error with "cannot read PATH: why".
RecordData loadRecord(const std::string& path);

}  // namespace usbdaq::tool
