// The finding as people read it, one text for both fronts: `zorvan diagnose` prints it and the
// window's "Проверка" shows it, so the two never say different things.
#pragma once

#include <string>

#include "diagnosis/diagnosis.h"

namespace zorvan::diagnosis {

// The sentence, then the cause's code on a line of its own where there is one; lines joined by
// CR, as a message box shows them, no line break at the end.
std::string Text(const Finding& finding);

}  // namespace zorvan::diagnosis
