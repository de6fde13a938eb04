/*
 * Joins the finding's sentence and cause code; an empty cause leaves the sentence unchanged.
 */
#include "diagnosis/text.h"

namespace zorvan::diagnosis {

std::string Text(const Finding& f) { return f.reason + (f.cause.empty() ? "" : "\rКод причины: " + f.cause); }

}  // namespace zorvan::diagnosis
