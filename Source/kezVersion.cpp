#include "kezVersion.h"
