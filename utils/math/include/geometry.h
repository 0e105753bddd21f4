#pragma once

namespace zuvo {
namespace math {

/// Position in metres.
struct Position {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

/// Quaternion (w, x, y, z).
struct Quat {
  double w = 0.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

/// Euler angles in radians about x, y and z.
struct Euler {
  double rx = 0.0;
  double ry = 0.0;
  double rz = 0.0;
};

/// A pose given by its position, its orientation as a quaternion and as Euler angles.
struct Pose3d {
  Position position;
  Quat quaternion;
  Euler euler;
};

}  // namespace math
}  // namespace zuvo
