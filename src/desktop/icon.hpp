// The agent's icon (window and tray), built into the program from resources/icons.
#pragma once

#include <QIcon>

namespace qf::desktop {

QIcon app_icon();

}  // namespace qf::desktop
