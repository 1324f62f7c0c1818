#pragma once

// One contact as a set of ADIF fields, and the ADIF reader and writer: the
// whole of the ADIF code for callers that use more than one part of it.

#include "Contact/ADIFFieldNames.hpp"
#include "Contact/ADIFFields.hpp"
#include "Contact/ADIFParser.hpp"
#include "Contact/ADIFRecord.hpp"
#include "Contact/KnownRecordFilter.hpp"
