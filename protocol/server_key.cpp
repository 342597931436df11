/*
 * Returns the RSA modulus and exponent text fixed by build-time macros.
 */
#include "protocol/server_key.h"

const char* builtinServerRsaModulus() { return NORVANE_SERVER_RSA_MODULUS; }
const char* builtinServerRsaExponent() { return NORVANE_SERVER_RSA_EXPONENT; }
