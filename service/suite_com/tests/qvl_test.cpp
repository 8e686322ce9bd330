// The class object of a class with one shared object, as a client reaches it.
#include <gtest/gtest.h>

#include "host/com/interfaces.h"
#include "service/suite_com/qvl.h"

namespace qvl_test {

// Both verified-factory interfaces hand out the one shared object; the standard class
// factory is refused.
TEST(SharedObjectFactory, AnswersBothVerifiedFactoryInterfacesWithTheSharedObject) {
    // Any object serves as the shared one (references start at none: the pointer takes one).
    host::com::ComPtr<IUnknown> shared(static_cast<IQvClassFactory*>(new halvo::suite::shared_object_factory(nullptr)));
    host::com::ComPtr<IUnknown> factory(
        static_cast<IQvClassFactory*>(new halvo::suite::shared_object_factory(shared.get())));

    struct Case {
        const char* name;
        IID iid;
        HRESULT answer;
    } cases[] = {
        {"IQvClassFactory", IQvClassFactory::iid, S_OK},
        {"IQvClassFactory_PreComponentization", IQvClassFactory_PreComponentization::iid, S_OK},
        {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = nullptr;
        ASSERT_EQ(factory->QueryInterface(c.iid, &p), c.answer);
        if (c.answer != S_OK) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        // The two interfaces share their layout: slot 3 makes the object.
        auto* f = static_cast<IQvClassFactory*>(p);
        void* made = nullptr;
        EXPECT_EQ(f->CreateInstance(IID_IUnknown, &made), S_OK);
        void* identity = nullptr;
        ASSERT_EQ(shared->QueryInterface(IID_IUnknown, &identity), S_OK);
        EXPECT_EQ(made, identity);
        static_cast<IUnknown*>(identity)->Release();
        if (made) static_cast<IUnknown*>(made)->Release();
        f->Release();
    }
}

}  // namespace qvl_test
