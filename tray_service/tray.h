// The tray object interface: the operations through which the tray service asks for every value
// it publishes and the menu, and hands over every action a tray host sends. Operations are plain
// and synchronous; the service calls them only under its state lock, from any runtime worker,
// so an implementation must be usable from any thread and must never wait for that lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tray_service/menu.h"

namespace brennoak::tray_service {

// One pixmap: ARGB32, four bytes per pixel in network byte order. D-Bus (iiay).
struct Icon {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Icon&) const = default;
};

// D-Bus (sa(iiay)ss).
struct ToolTip {
  std::string icon_name;
  std::vector<Icon> icon_pixmap;
  std::string title;
  std::string description;
  bool operator==(const ToolTip&) const = default;
};

enum class Category { ApplicationStatus, Communications, SystemServices, Hardware };
enum class Status { Passive, Active, NeedsAttention };
enum class TextDirection { LeftToRight, RightToLeft };
enum class MenuStatus { Normal, Notice };
enum class Orientation { Horizontal, Vertical };

const char* category_name(Category c);
const char* status_name(Status s);
const char* text_direction_name(TextDirection d);  // "ltr", "rtl"
const char* menu_status_name(MenuStatus s);        // "normal", "notice"

class TrayObject {
 public:
  virtual ~TrayObject() = default;
  virtual Category category() const { return Category::ApplicationStatus; }
  virtual std::string id() const = 0;
  virtual std::string title() const = 0;
  virtual Status status() const { return Status::Active; }
  virtual std::int32_t window_id() const { return 0; }
  virtual std::string icon_theme_path() const { return {}; }
  virtual std::string icon_name() const { return {}; }
  virtual std::vector<Icon> icon_pixmap() const = 0;
  virtual std::string overlay_icon_name() const { return {}; }
  virtual std::vector<Icon> overlay_icon_pixmap() const { return {}; }
  virtual std::string attention_icon_name() const { return {}; }
  virtual std::vector<Icon> attention_icon_pixmap() const { return {}; }
  virtual std::string attention_movie_name() const { return {}; }
  virtual ToolTip tool_tip() const = 0;
  virtual TextDirection text_direction() const { return TextDirection::LeftToRight; }
  // A fresh tree at every call.
  virtual std::vector<MenuItem> menu() const = 0;
  // A constant of the object: read once, it decides for good whether Activate reaches activate.
  virtual bool menu_on_activate() const = 0;
  virtual void activate(std::int32_t x, std::int32_t y) = 0;
  virtual void secondary_activate(std::int32_t, std::int32_t) {}
  virtual void scroll(std::int32_t, Orientation) {}
  virtual void provide_xdg_activation_token(std::string token) = 0;
};

}  // namespace brennoak::tray_service
