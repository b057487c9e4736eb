// Base64 of the standard alphabet, as pages and certificates carry it.
#pragma once

#include <string>

#include "core/BrillTypes.h"

namespace orvn {

std::string Base64Encode(const ByteArray& bytes);
// Standard alphabet; line breaks and spaces are skipped; padding is optional
// but, when present, must complete the last group and end the text. Raises
// orvn::Exception (class "EBase64DecodingException") on other text.
ByteArray Base64Decode(const std::string& text);

} // namespace orvn
