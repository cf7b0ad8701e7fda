#pragma once
#include "km/ntdef.h"
