// The pointer and monitor rectangles in logical points, origin at the top left of the
// primary display.
#include <cmath>

#include "shell/desktop.h"

namespace desktop {

namespace {

// The result is used as a divisor: zero, negative, subnormal, infinite and NaN scales all become
// 1.
double usable_scale(double s) { return std::isnormal(s) && s > 0 ? s : 1.0; }

}  // namespace

// Divides by the primary monitor's scale whichever monitor the point is on: at scale 2, (300, 200)
// becomes (150, 100).
std::pair<double, double> logical_point(const fw::App& app, std::pair<double, double> physical) {
  double scale = 1.0;
  if (auto primary = app.primary_monitor()) scale = usable_scale(primary->scale_factor);
  return std::pair{physical.first / scale, physical.second / scale};
}

std::optional<std::pair<double, double>> cursor_logical(fw::App& app) {
  if (!app.supports(fw::Capability::CursorPosition)) return std::nullopt;
  auto physical = fw::desktop(app).cursor_position();
  if (!physical) return std::nullopt;
  return logical_point(app, *physical);
}

std::optional<LogicalRect> primary_bounds(const fw::App& app) {
  auto primary = app.primary_monitor();
  if (!primary) return std::nullopt;
  return primary->area;
}

std::optional<LogicalRect> monitor_containing(const std::vector<fw::Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    const auto& a = m.area;
    // Right and bottom edges are excluded, so a shared edge belongs to one monitor: with
    // 1000-point-wide monitors at x 0 and 1000, x = 1000 falls in the second.
    if (a.x <= x && x < a.x + a.width && a.y <= y && y < a.y + a.height) return a;
  }
  return std::nullopt;
}

// Falls back to the primary display when the pointer can't be read or lies on no monitor.
std::optional<LogicalRect> cursor_monitor_bounds(fw::App& app) {
  const auto monitors = app.monitors();
  if (auto cursor = cursor_logical(app)) {
    if (auto m = monitor_containing(monitors, cursor->first, cursor->second)) return m;
  }
  return primary_bounds(app);
}

}  // namespace desktop
