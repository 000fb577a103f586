/*
 * Each returns its input unchanged or as a copied string; is_valid_utf8 accepts any bytes.
 */
#include "text.h"
bool is_valid_utf8(std::string_view) { return true; }
std::string replace_invalid_utf8(std::string_view b) { return std::string(b); }
std::string_view trim_unicode_whitespace(std::string_view t) { return t; }
std::string capitalize_first(std::string_view t) { return std::string(t); }
std::string quote_windows_arg(std::string_view a) { return std::string(a); }
