// The captcha picture: each digit is a set of strokes in a unit box, placed with its own
// size, slant and offset, drawn with soft edges through a wavy displacement of the whole
// picture, crossed by two thin curves and sprinkled with dots. A person reads it at a glance;
// a template match on clean glyphs does not line up.
#include "platform/captcha/captcha.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/crypto/crypto.h"

namespace vorkel::platform::captcha {

namespace {

struct Point {
  double x;
  double y;
};
using Stroke = std::vector<Point>;

// Approximates the ellipse with 24 segments. The 25th point, at angle 2π, lands on the first point
// and closes the loop.
Stroke Ellipse(double cx, double cy, double rx, double ry) {
  Stroke s;
  constexpr int kSteps = 24;
  for (int i = 0; i <= kSteps; ++i) {
    double a = 2 * M_PI * i / kSteps;
    s.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return s;
}

// Strokes of each digit in a unit box (x to the right, y down).
const std::vector<Stroke>& Glyph(int digit) {
  // Each digit is a list of strokes, and each stroke is a polyline of points in the unit box. The
  // table is built once, on the first call. `digit` must be 0 to 9; RenderPNG checks this before
  // any lookup.
  static const std::vector<Stroke> kGlyphs[10] = {
      {Ellipse(0.5, 0.5, 0.4, 0.5)},
      {{{0.25, 0.22}, {0.58, 0.0}, {0.58, 1.0}}, {{0.3, 1.0}, {0.85, 1.0}}},
      {{{0.1, 0.25}, {0.22, 0.07}, {0.5, 0.0}, {0.78, 0.07}, {0.9, 0.27}, {0.82, 0.47},
        {0.1, 1.0}, {0.92, 1.0}}},
      {{{0.1, 0.1}, {0.4, 0.0}, {0.78, 0.06}, {0.86, 0.27}, {0.7, 0.43}, {0.42, 0.48},
        {0.75, 0.55}, {0.9, 0.75}, {0.8, 0.93}, {0.5, 1.0}, {0.1, 0.9}}},
      {{{0.72, 1.0}, {0.72, 0.0}, {0.05, 0.7}, {0.95, 0.7}}},
      {{{0.88, 0.0}, {0.2, 0.0}, {0.14, 0.45}, {0.5, 0.37}, {0.82, 0.47}, {0.92, 0.72},
        {0.76, 0.94}, {0.45, 1.0}, {0.1, 0.9}}},
      {{{0.82, 0.06}, {0.52, 0.0}, {0.22, 0.16}, {0.1, 0.5}, {0.13, 0.82}, {0.42, 1.0},
        {0.76, 0.93}, {0.9, 0.7}, {0.78, 0.5}, {0.48, 0.43}, {0.18, 0.58}}},
      {{{0.08, 0.0}, {0.92, 0.0}, {0.38, 1.0}}},
      {Ellipse(0.5, 0.24, 0.32, 0.24), Ellipse(0.5, 0.73, 0.4, 0.27)},
      {{{0.84, 0.42}, {0.52, 0.57}, {0.22, 0.5}, {0.1, 0.28}, {0.24, 0.05}, {0.54, 0.0},
        {0.84, 0.13}, {0.9, 0.48}, {0.8, 0.82}, {0.52, 1.0}, {0.18, 0.94}}},
  };
  return kGlyphs[digit];
}

struct Segment {
  double ax, ay, bx, by;
};

// Segments that share a stroke width and a bounding box, so most pixels skip them at once.
struct Group {
  std::vector<Segment> segments;
  double half_width = 0;
  // The bounds start inverted, so the first Add sets them.
  double min_x = 1e9, min_y = 1e9, max_x = -1e9, max_y = -1e9;

  void Add(Point a, Point b) {
    segments.push_back({a.x, a.y, b.x, b.y});
    // Coverage is non-zero up to half_width + 0.5 from a segment, and the 1.5 pad covers that
    // distance with room to spare. half_width must therefore be set before the first Add.
    double pad = half_width + 1.5;
    min_x = std::min({min_x, a.x - pad, b.x - pad});
    max_x = std::max({max_x, a.x + pad, b.x + pad});
    min_y = std::min({min_y, a.y - pad, b.y - pad});
    max_y = std::max({max_y, a.y + pad, b.y + pad});
  }
  // Ink coverage of the point, 0 to 1.
  double Coverage(double x, double y) const {
    if (x < min_x || x > max_x || y < min_y || y > max_y) return 0;
    double best = 1e18;
    for (const Segment& s : segments) {
      double dx = s.bx - s.ax, dy = s.by - s.ay;
      double len2 = dx * dx + dy * dy;
      // Projects the point onto the segment and clamps t to [0, 1], so the nearest point is on the
      // segment or at one of its ends. A zero-length segment measures from its start.
      double t = len2 > 0 ? ((x - s.ax) * dx + (y - s.ay) * dy) / len2 : 0;
      t = std::clamp(t, 0.0, 1.0);
      double ex = s.ax + t * dx - x, ey = s.ay + t * dy - y;
      best = std::min(best, ex * ex + ey * ey);
    }
    // Coverage falls linearly over one pixel: it is 1 within half_width − 0.5 of a stroke and 0
    // beyond half_width + 0.5. For example, half_width 2.5 at distance 2.7 gives 0.3.
    return std::clamp(half_width + 0.5 - std::sqrt(best), 0.0, 1.0);
  }
};

struct RGB {
  double r, g, b;
};

class Painter {
 public:
  explicit Painter(uint64_t seed) : rng_(seed) {}

  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  // Places one digit centred at (cx, cy). It is 38 to 46 px high and 55 to 66 % as wide, and is
  // sheared, rotated by up to ±0.28 rad, and given a stroke half-width of 2.4 to 3.1 px.
  Group DigitGroup(int digit, double cx, double cy) {
    double h = Uniform(38, 46);
    double w = h * Uniform(0.55, 0.66);
    double angle = Uniform(-0.28, 0.28);
    double slant = Uniform(-0.18, 0.18);
    Group g;
    g.half_width = Uniform(2.4, 3.1);
    for (const Stroke& stroke : Glyph(digit)) {
      // `prev` is used only from a stroke's second point onward, so separate strokes are never
      // joined.
      Point prev{};
      for (size_t i = 0; i < stroke.size(); ++i) {
        double lx = (stroke[i].x - 0.5) * w, ly = (stroke[i].y - 0.5) * h;
        // The shear moves points horizontally in proportion to their height above the box centre;
        // with a positive slant, the top leans right.
        lx += slant * -ly;
        Point p{cx + lx * std::cos(angle) - ly * std::sin(angle),
                cy + lx * std::sin(angle) + ly * std::cos(angle)};
        if (i > 0) g.Add(prev, p);
        prev = p;
      }
    }
    return g;
  }

  // A thin wave across the picture, cut into pieces of eight segments.
  std::vector<Group> Curve() {
    // The baseline stays at least 18 px from the top and bottom. Steps of 4 px from x = 0 to 220
    // give 55 segments, split into six groups of 8 and one of 7.
    double y0 = Uniform(18, kImageHeight - 18);
    double amp = Uniform(6, 14);
    double period = Uniform(80, 160);
    double phase = Uniform(0, 2 * M_PI);
    std::vector<Group> pieces;
    Group g;
    g.half_width = Uniform(0.7, 1.1);
    Point prev{0, y0 + amp * std::sin(phase)};
    for (int x = 4; x <= kImageWidth; x += 4) {
      Point p{static_cast<double>(x), y0 + amp * std::sin(2 * M_PI * x / period + phase)};
      g.Add(prev, p);
      prev = p;
      if (g.segments.size() == 8) {
        pieces.push_back(g);
        // A fresh group resets the bounds but keeps the half-width, so the whole curve has one
        // thickness.
        g = Group{};
        g.half_width = pieces.back().half_width;
      }
    }
    if (!g.segments.empty()) pieces.push_back(g);
    return pieces;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

struct PNGSink {
  std::string out;
};

// The libpng write callback. It appends each block of encoded bytes to the sink that
// png_set_write_fn registered.
void WriteToString(png_structp png, png_bytep data, png_size_t size) {
  static_cast<PNGSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<char*>(data), size);
}

// Nothing to flush, since the output only accumulates in memory.
void FlushNothing(png_structp) {}

Result<std::string> EncodePNG(const std::vector<uint8_t>& rgb, int width, int height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Error("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error("png: cannot create info");
  }
  PNGSink sink;
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y) {
    // Each row points into the caller's buffer with a stride of width × 3 bytes. The const_cast is
    // needed because libpng's row type is not const.
    rows[y] = const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3);
  }
  // libpng reports failures by longjmp; nothing here owns a resource with a destructor that
  // the jump would skip, apart from `sink` and `rows`, which live outside the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error("png: encoding failed");
  }
  png_set_write_fn(png, &sink, WriteToString, FlushNothing);
  // 8-bit RGB is 3 bytes per pixel, matching the row stride above.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.out);
}

}  // namespace

Result<std::string> RenderPNG(std::string_view digits) {
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("captcha: %q is not a digit", std::string(1, c));
  }
  auto seed_bytes = crypto::RandomBytes(sizeof(uint64_t));
  if (!seed_bytes) return seed_bytes.error();
  uint64_t seed = 0;
  std::memcpy(&seed, seed_bytes->data(), sizeof(seed));
  Painter painter(seed);

  std::vector<Group> groups;
  const double margin = 16;
  // The 188 px between the margins are split evenly among the digits; five digits get 37.6 px
  // each. The max with 1 keeps empty input from dividing by zero, and then no digit is drawn.
  const double cell = (kImageWidth - 2 * margin) / std::max<size_t>(digits.size(), 1);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Each digit sits at its cell's centre, jittered by ±3 px horizontally and ±5 px around the
    // vertical middle.
    double cx = margin + cell * (i + 0.5) + painter.Uniform(-3, 3);
    double cy = kImageHeight / 2.0 + painter.Uniform(-5, 5);
    groups.push_back(painter.DigitGroup(digits[i] - '0', cx, cy));
  }
  for (int i = 0; i < 2; ++i) {
    for (Group& g : painter.Curve()) groups.push_back(std::move(g));
  }

  // The ink is dark, with a higher range for blue. The background runs from a near-white top to a
  // bottom up to 18 darker, with blue darkening by at most 10.
  const RGB ink{painter.Uniform(20, 90), painter.Uniform(20, 90), painter.Uniform(40, 120)};
  const RGB top{painter.Uniform(236, 250), painter.Uniform(236, 250), painter.Uniform(236, 250)};
  const RGB bottom{top.r - painter.Uniform(6, 18), top.g - painter.Uniform(6, 18),
                   top.b - painter.Uniform(0, 10)};
  // Parameters of the wavy displacement: each pixel samples the strokes at a point shifted by 1.8
  // to 3 px, following a sine of the other coordinate.
  const double ax = painter.Uniform(1.8, 3.0), px = painter.Uniform(28, 48);
  const double ay = painter.Uniform(1.8, 3.0), py = painter.Uniform(60, 100);
  const double fx = painter.Uniform(0, 2 * M_PI), fy = painter.Uniform(0, 2 * M_PI);
  std::uniform_int_distribution<int> grain(-7, 7);

  std::vector<uint8_t> rgb(static_cast<size_t>(kImageWidth) * kImageHeight * 3);
  for (int y = 0; y < kImageHeight; ++y) {
    // t runs from 0 on the top row to 1 on the bottom row, blending the background linearly from
    // top to bottom.
    double t = static_cast<double>(y) / (kImageHeight - 1);
    RGB bg{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
           top.b + (bottom.b - top.b) * t};
    for (int x = 0; x < kImageWidth; ++x) {
      double u = x + ax * std::sin(2 * M_PI * y / px + fx);
      double v = y + ay * std::sin(2 * M_PI * x / py + fy);
      double a = 0;
      // The maximum over groups, not a sum, keeps overlapping strokes from exceeding full ink.
      for (const Group& g : groups) a = std::max(a, g.Coverage(u, v));
      // The same grain value goes to all three channels, so the noise shifts brightness, not hue.
      double n = grain(painter.rng());
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kImageWidth + x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(bg.r * (1 - a) + ink.r * a + n, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(bg.g * (1 - a) + ink.g * a + n, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(bg.b * (1 - a) + ink.b * a + n, 0.0, 255.0));
    }
  }
  // Dots in muted colours, one or two pixels each.
  std::uniform_int_distribution<int> px_x(0, kImageWidth - 2), px_y(0, kImageHeight - 2);
  std::uniform_int_distribution<int> shade(90, 200);
  for (int i = 0; i < 140; ++i) {
    int x = px_x(painter.rng()), y = px_y(painter.rng());
    // Every third dot is 2×2; the rest are single pixels.
    int size = i % 3 == 0 ? 2 : 1;
    uint8_t r = shade(painter.rng()), g = shade(painter.rng()), b = shade(painter.rng());
    for (int dy = 0; dy < size; ++dy) {
      for (int dx = 0; dx < size; ++dx) {
        uint8_t* p = &rgb[((static_cast<size_t>(y) + dy) * kImageWidth + x + dx) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
    }
  }
  return EncodePNG(rgb, kImageWidth, kImageHeight);
}

}  // namespace vorkel::platform::captcha
