#pragma once

// The public face of the database unit.

#include "database/PwdCipherRegistry.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

// ---- Container stream: its includes go below this line. ----
#include "database/CryptStream.h"
#include "database/PwdStreams.h"
#include "database/ZlibStreams.h"
