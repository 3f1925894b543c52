#include "web/form.h"
