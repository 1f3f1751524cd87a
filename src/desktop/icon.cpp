#include "desktop/icon.hpp"

#include <QPixmap>

#define QF_ICON_SIZE(n)                                    \
  extern "C" const unsigned char qf_icon_##n##_begin[];   \
  extern "C" const unsigned char qf_icon_##n##_end[];
QF_ICON_SIZE(16)
QF_ICON_SIZE(24)
QF_ICON_SIZE(32)
QF_ICON_SIZE(48)
QF_ICON_SIZE(64)
#undef QF_ICON_SIZE

namespace qf::desktop {

QIcon app_icon() {
  const struct {
    const unsigned char* begin;
    const unsigned char* end;
  } sizes[] = {{qf_icon_16_begin, qf_icon_16_end},
               {qf_icon_24_begin, qf_icon_24_end},
               {qf_icon_32_begin, qf_icon_32_end},
               {qf_icon_48_begin, qf_icon_48_end},
               {qf_icon_64_begin, qf_icon_64_end}};
  QIcon icon;
  for (const auto& png : sizes) {
    QPixmap pixmap;
    if (pixmap.loadFromData(png.begin, static_cast<uint>(png.end - png.begin), "PNG")) icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace qf::desktop
