// renderer_camera_init.cpp: a camera's starting state from a position and a target or Euler angles.
#include <string.h>

#include "engine/rendering/renderer_camera.h"
#include "lib/quat.h"

Camera* camera_init(Camera* c, const CameraDesc* d) {
    memset(c, 0, sizeof *c);
    const f32 default_pos[3] = {0, 0, 3}, origin[3] = {0, 0, 0};
    const f32* pos = d ? d->position : default_pos;
    const f32* target = d ? d->target : origin;
    f32 rot[4];
    if (d && d->use_euler) {
        quat_from_euler(rot, d->euler);
    } else {
        f32 back[3] = {pos[0] - target[0], pos[1] - target[1], pos[2] - target[2]};
        f32 horizontal = back[0] * back[0] + back[2] * back[2], length = horizontal + back[1] * back[1];
        // Straight up or down, +Y gives no right axis and the basis collapses: -Z is screen-up then,
        // as if the camera had pitched there from looking along -Z.
        const f32 y_up[3] = {0, 1, 0}, z_up[3] = {0, 0, -1};
        const f32 eps = 4 * 1.1920929e-7f;  // a margin above the basis cut-off of quat_look_rotation
        const f32* up = horizontal <= eps * eps * length ? z_up : y_up;
        quat_look_rotation(rot, back, up);
    }
    quat_normalize(c->rot, rot);  // a camera at its target has no basis: identity
    memcpy(c->pos, pos, sizeof c->pos);
    c->fov = d && d->fov > 0.0f ? d->fov : 60.0f;
    camera_update(c, 16, 9);
    return c;
}
