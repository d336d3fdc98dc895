// Whether a text is valid UTF-8, judged the way the product's JSON writer judges it: the text
// can be written as a JSON string without the writer throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

inline bool isValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}
