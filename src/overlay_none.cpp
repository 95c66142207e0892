// No overlay: a window above every other that lets the pointer through is a Windows feature
// here.
#include "overlay.hpp"

namespace tavelo {

std::shared_ptr<Overlay> startOverlay(MessageBoard&, std::string) { return nullptr; }

}  // namespace tavelo
