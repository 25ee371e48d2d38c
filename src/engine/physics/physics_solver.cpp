// physics_solver.cpp: spring softness and the contact solver's per-step constants.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Converts a spring frequency and damping ratio into coefficients for a substep of length h. The
// last two always sum to one: with h * omega = 1 and zeta = 0.5, a1 = 2 and a2 = 2, giving 2/3 and
// 1/3.
Softness physics_softness(f32 hertz, f32 zeta, f32 h) {
    // The negated test also catches NaN, and it keeps zero hertz with zero damping from dividing
    // zero by zero below.
    if (!(hertz > 0.0f)) return Softness{0.0f, 0.0f, 0.0f};
    f32 omega = 6.2831855f * hertz;
    f32 a1 = 2.0f * zeta + h * omega;
    f32 a2 = h * omega * a1;
    f32 impulse_scale = 1.0f / (1.0f + a2);
    return Softness{omega / a1, a2 * impulse_scale, impulse_scale};
}

void physics_solver_context_make(SolverContext* out, const SolverSettings* settings) {
    f32 h = settings->dt / (f32)settings->substeps;
    // A zero dt gives a zero rate, so the cap below drops hertz to 0 and both softness results
    // become all zeros.
    f32 inv_h = settings->dt > 0.0f ? (f32)settings->substeps / settings->dt : 0.0f;
    // A contact spring faster than an eighth of the substep rate would ring; cap it there.
    f32 hertz = physics_minf(settings->contact_hertz, 0.125f * inv_h);
    Softness contact = physics_softness(hertz, settings->contact_damping_ratio, h);
    // Joints get twice the capped contact frequency, so at most a quarter of the substep rate: 240
    // substeps per second allow contacts 30 Hz and joints 60 Hz.
    Softness fixed = physics_softness(2.0f * hertz, 0.5f * settings->contact_damping_ratio, h);
    *out = SolverContext{};
    out->h = h;
    out->inv_h = inv_h;
    // The stored bias already includes the mass scale.
    out->contact_bias = contact.bias_rate * contact.mass_scale;
    out->contact_mass_scale = contact.mass_scale;
    out->contact_impulse_scale = contact.impulse_scale;
    out->joint_bias = fixed.bias_rate * fixed.mass_scale;
    out->joint_mass_scale = fixed.mass_scale;
    out->joint_impulse_scale = fixed.impulse_scale;
    out->contact_push_max_speed = settings->contact_push_max_speed;
    out->restitution_threshold = settings->restitution_threshold;
    out->hit_events = settings->hit_events;
    out->step_option = settings->step_option;
}

}  // namespace QV_LEVEL_NS
