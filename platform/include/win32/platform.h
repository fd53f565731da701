// The one header the library includes: everything it may call of the platform.
#pragma once

#include "win32/base.h"
#include "win32/com.h"
#include "win32/dshow.h"
#include "win32/decode_quality.h"
#include "win32/device_controls.h"
#include "win32/cfgmgr.h"
#include "win32/modules.h"
