/*
 * Applies TRELK_FORMS_HERE to the records that serialization.hpp lists with TRELK_FORMS_EXTERN.
 */
#include "oskel2/serialization.hpp"

OSKEL2_RECORDS(TRELK_FORMS_HERE)
