// The account the emulator starts with unless given another seed.
#pragma once

#include "tools/emulator/model.h"

namespace valtorra::emulator {

json DefaultSeed();

}  // namespace valtorra::emulator
