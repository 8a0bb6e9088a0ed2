#pragma once

// The public face of the database unit.

#include "database/PwdCipherRegistry.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

// ---- Container stream: its includes go below this line. ----
#include "database/CryptStream.h"
#include "database/PwdStreams.h"
#include "database/ZlibStreams.h"

// ---- The object model.
#include "database/AutoFill.h"
#include "database/ChangesLog.h"
#include "database/PwdAttach.h"
#include "database/PwdDatabase.h"
#include "database/PwdFields.h"
#include "database/PwdIcons.h"
#include "database/PwdItems.h"
#include "database/PwdRights.h"
#include "database/PwdUsers.h"
