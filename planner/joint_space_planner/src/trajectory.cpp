/*
 * Presents the two toppra parametrizers through the ITrajectory interface. Both are already
 * functions of time, so pathInterval gives the time span, and the derivative orders 0, 1 and 2
 * give position, velocity and acceleration.
 */
#include <utility>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {

// An exception from the parametrizer leaves this constructor; trajectoryFromProfile catches it and
// returns false.
SplineTraj::SplineTraj(const std::shared_ptr<toppra::PiecewisePolyPath>& path,
                       const Eigen::VectorXd& grid, const Eigen::VectorXd& vsq)
    : impl_(std::static_pointer_cast<toppra::GeometricPath>(path), grid, vsq) {}

toppra::Bound SplineTraj::timeInterval() const { return impl_.pathInterval(); }
Eigen::VectorXd SplineTraj::q(double t) const { return impl_.eval_single(t, 0); }
Eigen::VectorXd SplineTraj::qd(double t) const { return impl_.eval_single(t, 1); }
Eigen::VectorXd SplineTraj::qdd(double t) const { return impl_.eval_single(t, 2); }

// The pointer must not be null, as the methods dereference it unchecked.
ConstAccelTraj::ConstAccelTraj(std::shared_ptr<toppra::parametrizer::ConstAccel> impl)
    : impl_(std::move(impl)) {}

toppra::Bound ConstAccelTraj::timeInterval() const { return impl_->pathInterval(); }
Eigen::VectorXd ConstAccelTraj::q(double t) const { return impl_->eval_single(t, 0); }
Eigen::VectorXd ConstAccelTraj::qd(double t) const { return impl_->eval_single(t, 1); }
Eigen::VectorXd ConstAccelTraj::qdd(double t) const { return impl_->eval_single(t, 2); }

}  // namespace zuvo
