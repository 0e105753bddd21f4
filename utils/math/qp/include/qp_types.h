#pragma once

// Settings, statuses and run information of the dense ADMM quadratic-program solver.

namespace zuvo {
namespace math {
namespace qp {

/// Bounds of this magnitude or larger count as infinite.
constexpr double kInfinity = 1e30;

/// Outcome of a solve. The values follow the numbering hosts of OSQP 0.6 know.
enum class Status : int {
  Solved = 1,
  SolvedInaccurate = 2,
  PrimalInfeasible = -3,
  PrimalInfeasibleInaccurate = 3,
  DualInfeasible = -4,
  DualInfeasibleInaccurate = 4,
  MaxIterReached = -2,
  TimeLimitReached = -6,
  NonCvx = -7,  // never produced: Init and Solve refuse a P that is not positive semidefinite
                // with ErrorExitFlag::NonCvxError instead
  Sigint = -5,  // never produced: the solver installs no signal handler
  Unsolved = -10,
};

/// Error exit flags of Setup and Solve; NoError means the status tells the outcome.
enum class ErrorExitFlag : int {
  NoError = 0,
  DataValidationError = 1,
  SettingsValidationError = 2,
  LinsysSolverLoadError = 3,  // never produced: the dense factorisation is built in
  LinsysSolverInitError = 4,
  NonCvxError = 5,
  MemAllocError = 6,
  WorkspaceNotInitError = 7,
};

struct Settings {
  double rho = 0.1;                     ///< ADMM step size of inequality rows
  double sigma = 1e-6;                  ///< regularisation of the x-update
  double alpha = 1.6;                   ///< relaxation, in (0, 2)
  double eps_abs = 1e-3;                ///< absolute tolerance
  double eps_rel = 1e-3;                ///< relative tolerance
  double eps_prim_inf = 1e-4;           ///< primal infeasibility tolerance
  double eps_dual_inf = 1e-4;           ///< dual infeasibility tolerance
  int max_iter = 4000;                  ///< iteration limit, > 0
  int scaling = 10;                     ///< Ruiz equilibration passes, 0 switches scaling off
  bool adaptive_rho = true;             ///< adapt rho from the residual ratio
  int adaptive_rho_interval = 10;       ///< iterations between rho adaptations, > 0
  double adaptive_rho_tolerance = 5.0;  ///< adopt a new rho only when it differs by this factor
  int check_termination = 25;           ///< iterations between termination checks, 0: last only
  bool warm_start = true;               ///< start from the previous (or given) iterates
  bool verbose = false;                 ///< accepted for compatibility; the solver never prints
  bool polish = false;                  ///< accepted for compatibility; polishing is not done
  double time_limit = 0.0;              ///< seconds of wall time per solve, 0: no limit
};

/// Information about the last solve.
struct Info {
  Status status = Status::Unsolved;
  int iter = 0;             ///< iterations run
  int rho_updates = 0;      ///< rho changes during the solve
  double rho_estimate = 0;  ///< rho of inequality rows at the end (scaled problem)
  double obj_val = 0;       ///< objective 1/2 x'Px + q'x at the solution
  double pri_res = 0;       ///< ||Ax - z||_inf, unscaled
  double dua_res = 0;       ///< ||Px + q + A'y||_inf, unscaled
  double setup_time = 0;    ///< seconds spent in the last workspace build
  double solve_time = 0;    ///< seconds spent in the last solve
  double run_time = 0;      ///< solve_time plus setup_time if that solve followed a build
};

}  // namespace qp
}  // namespace math
}  // namespace zuvo
