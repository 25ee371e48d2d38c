// The standard lit material on a ground seen from above, against the CPU lit model (lit_model.h):
// a whole renderer on lavapipe with validation (the drawn scene fixture), the camera at (0, 4, 4)
// looking at the origin, no ambient, and the ground y = 0 as the top face of a grey cube. Each
// ground pixel away from the ground's silhouette is compared with a CPU term within the precision
// of the R11G11B10F target.
#pragma once

#include <math.h>

#include <vector>

#include "engine/rendering/features/sky.h"
#include "engine/rendering/lit_model.h"
#include "instances_test_util.h"

struct LitGroundFixture : DrawnSceneFixture {
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        CameraDesc c = {{0.0f, 4.0f, 4.0f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
        camera_init(&cam, &c);
        camera_update(&cam, kSide, kSide);
        instances_test_set_ambient(r, 0.0f, 0.0f);  // no ambient
    }
    // The sky feature with a small prefilter (16 texels, 3 mips: quick on lavapipe; an even
    // environment is even in every mip), its skybox material drawing the new cube.
    SkyState* small_sky() {
        SkyState* sky = renderer_sky_state(r);
        if (!sky) return nullptr;
        lighting_skybox_destroy(&sky->skybox);
        LightingSkyboxDesc d = {16, 3, 8, 0, 0, 1};
        if (lighting_skybox_init(&sky->skybox, &d) != 1u) return nullptr;
        material_set_texture(r, sky->standard_material, "cubemap", sky->skybox.ibl_cubemap);
        return sky;
    }
    // The ground y = 0: the top face of a grey cube of side 6.
    MaterialHandle ground() {
        MaterialHandle grey = flat("lit_ground", {0.5f, 0.5f, 0.5f, 1.0f}, 0);
        place(box(-3.0f, 3.0f), grey, 0.0f, -3.0f, 0.0f);
        return grey;
    }
    // The ground point under pixel (x, y) as a lit surface; false off the ground.
    bool surface(f32 x, f32 y, LitSurface* s) {
        Vec3 o, dir;
        camera_screen_ray(&cam, x, y, (f32)kSide, (f32)kSide, &o, &dir);
        if (dir.y >= 0.0f) return false;
        f32 t = -o.y / dir.y;
        f32 gx = o.x + t * dir.x, gz = o.z + t * dir.z;
        if (fabsf(gx) > 2.9f || fabsf(gz) > 2.9f) return false;
        f64 base = renderer_test_srgb_linear(0.5f);
        *s = {{gx, 0.0, gz},          {0, 1, 0},      {cam.pos[0], cam.pos[1], cam.pos[2]}, {base, base, base},
              LIT_STANDARD_ROUGHNESS, LIT_STANDARD_F0};
        return true;
    }
    // Compares every ground pixel away from the ground's silhouette with `term` (the radiance
    // leaving a surface); `spec_share` gets the largest share of the specular part (the term of
    // a black surface) in a judged pixel's reference.
    // The HDR target is R11G11B10F: six mantissa bits in red and green, five in blue, and the
    // device may truncate, so a channel may sit one step of its mantissa below the reference.
    static constexpr f64 kStep[3] = {1.0 / 64.0, 1.0 / 64.0, 1.0 / 32.0};
    template <typename Term>
    void expect_pixels(const std::vector<f32>& px, Term&& term, u32* lit_pixels, f64* spec_share) {
        u32 judged = 0, bad = 0;
        *lit_pixels = 0;
        *spec_share = 0.0;
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) {
                f32 fx = (f32)x + 0.5f, fy = (f32)y + 0.5f;
                LitSurface s;
                if (!surface(fx, fy, &s)) continue;
                bool edge = false;
                LitSurface other;
                for (f32 ox : {-1.5f, 1.5f})
                    for (f32 oy : {-1.5f, 1.5f}) edge |= !surface(fx + ox, fy + oy, &other);
                if (edge) continue;
                f64 want[3], spec[3];
                term(&s, want);
                s.base[0] = s.base[1] = s.base[2] = 0.0;
                term(&s, spec);
                judged++;
                *lit_pixels += want[0] > 0.01;
                if (want[0] > 0.01 && spec[0] / want[0] > *spec_share) *spec_share = spec[0] / want[0];
                const f32* got = &px[(y * kSide + x) * 4];
                for (u32 k = 0; k < 3; k++)
                    if (fabs(got[k] - want[k]) > 0.002 + kStep[k] * want[k] && bad++ < 5)
                        ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << k << ": " << got[k] << " want "
                                      << want[k];
            }
        EXPECT_EQ(bad, 0u);
        EXPECT_GT(judged, 1000u);
    }
};
