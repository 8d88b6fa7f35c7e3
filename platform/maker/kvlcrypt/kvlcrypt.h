// The maker's crypto library, under the names the components call: Base64
// and the decipherment of the data files.
#pragma once

#include "platform/maker/kvlcrypt/base64.h"
#include "platform/maker/kvlcrypt/blowfish.h"
