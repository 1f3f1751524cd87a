// Systems without a desktop form yet: the agent always runs as the terminal form.
#include "desktop/desktop_shell.hpp"

namespace qf::desktop {

bool display_named() { return false; }

std::unique_ptr<shell::Shell> make_desktop_shell(int&, char**) { return nullptr; }

}  // namespace qf::desktop
