// libpresence: the detector interface of presence_core, linked whole into the shared library.
#include "presence/qm_interface.h"
