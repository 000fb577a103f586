// Where the resident service listens: shared by the listener, the bridge, the watchdog and tests.
#pragma once

inline constexpr const char* kServiceAddress = "127.0.0.1:17374";
inline constexpr const char* kServiceHost = "127.0.0.1";
inline constexpr unsigned short kServicePort = 17374;
