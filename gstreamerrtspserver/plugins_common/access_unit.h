// H.264 access units as the archive holds them (an Annex B byte stream, one
// access unit a frame): what the elements need to know of one before they
// send it.
#pragma once

#include <cstddef>

// Whether any frame may refer to this access unit: it has a slice with a
// non-zero nal_ref_idc.
bool is_reference_unit(const char* data, size_t size);
// Parameter sets alone, without a picture: a recording's codec data.
bool is_codec_data(const char* data, size_t size);
