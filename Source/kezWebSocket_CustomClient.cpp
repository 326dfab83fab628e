#include "kezWebSocket_CustomClient.h"
