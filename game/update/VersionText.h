#pragma once
// Version texts as the check compares them: two to four non-negative decimal components
// separated by ".", white space around a component tolerated; a missing component is lower
// than any present one (1.0.3 is lower than 1.0.3.0).
#include <string_view>

// Negative, zero or positive as version1 is lower than, equal to or higher than version2;
// FormatError for a text of another form, naming the argument ("version1 is not a version text").
int compare_version_texts(std::string_view version1, std::string_view version2);
// Whether a text is a version text of that form.
bool is_version_text(std::string_view version);
