// Registers the fixture types once per test process.
#include "data_fixture.h"

#include "lib/data/reflect.h"

// Builds the fixture descriptors once and never frees them, so the pointers given to the type
// table stay valid until the process ends.
const FxTypes& fx_types() {
    static FxTypes* types = [] {
        FxTypes* t = new FxTypes();
        static const TypeDesc* table[] = {&t->pair, &t->record, &t->blob, &t->header, &t->texture, &t->vec3_type};
        type_table_register(table, QV_ARRAY_COUNT(table));
        type_table_finalize();
        return t;
    }();
    return *types;
}
