// The registry's operations belong to the playback code; this unit keeps the
// layer a library of its own until they arrive.
#include "sessions/sessions.h"
