// The managed states of the attachment transfers, as start-up creates them: empty.
#pragma once

#include "attachments/download.h"
#include "attachments/local.h"
#include "attachments/upload.h"
