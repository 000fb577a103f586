// Start-menu and desktop shortcuts.
#pragma once

// Seam: shortcut creation is not built yet; the start-up runs this on its own thread.
void create_shortcuts();
