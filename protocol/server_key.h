// The server's RSA public key, a setting of the deployment chosen at build time
// (CMake cache variables NORVANE_SERVER_RSA_MODULUS / NORVANE_SERVER_RSA_EXPONENT).
#pragma once

// The 1024-bit modulus as decimal text (or hexadecimal after "0x").
const char* builtinServerRsaModulus();
// The public exponent as decimal text (or hexadecimal after "0x").
const char* builtinServerRsaExponent();
