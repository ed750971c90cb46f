/*
 * Instances the archive forms of the configuration records here, once for the program.
 */
#include "tarn2/serialization.hpp"

TARN2_CONFIGURATION_RECORDS(TRELK_FORMS_HERE)
