// Native-messaging host registration.
#pragma once

// Seam: the registration repair is not built yet; the setup hook calls this at its place.
void repair_native_host();
