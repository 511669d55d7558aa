// expect: Include \\"asterisk.h\\" first
extern "C" {
#include "asterisk/strings.h"
}
