/*
 * Keeps a linked list of the live TrackedObjects, threaded through the objects' own prev_ and
 * next_ fields, so that joining and leaving it allocate nothing. The base constructor links an
 * object in and the base destructor takes it out; the free functions at the end count or walk the
 * list. One lock guards the head, the count and every object's links.
 */
#include "core/object.h"

#include "core/mutex.h"

#include <string>
#include <vector>

namespace platform {

Mutex& objectRegistryLock() {
    static Mutex* lock = new Mutex; // outlives static destructors, as the registry does
    return *lock;
}

class ObjectRegistry {
  public:
    static ObjectRegistry& instance() {
        static ObjectRegistry* registry = new ObjectRegistry; // outlives static destructors
        return *registry;
    }

    void add(TrackedObject* object) {
        MutexLock lock(objectRegistryLock());
        object->next_ = head_;
        if (head_)
            head_->prev_ = object;
        head_ = object;
        ++count_;
    }

    // Objects are added at the head, so a null prev_ marks the head. With C, B, A linked (A the
    // oldest), removing B joins C to A, and removing C makes B the head.
    void remove(TrackedObject* object) {
        MutexLock lock(objectRegistryLock());
        if (object->prev_)
            object->prev_->next_ = object->next_;
        else
            head_ = object->next_;
        if (object->next_)
            object->next_->prev_ = object->prev_;
        --count_;
    }

    long count() {
        MutexLock lock(objectRegistryLock());
        return count_;
    }

    long references() {
        MutexLock lock(objectRegistryLock());
        long sum = 0;
        // The held lock keeps each object readable: a destructor on another thread waits in remove
        // before the base part goes. Such an object still counts here, with 0 references.
        for (TrackedObject* o = head_; o; o = o->next_)
            sum += o->references();
        return sum;
    }

    std::vector<std::string> names() {
        MutexLock lock(objectRegistryLock());
        std::vector<std::string> result;
        for (TrackedObject* o = head_; o; o = o->next_)
            result.push_back(std::string(o->typeName()) +
                             " refs=" + std::to_string(o->references()));
        return result;
    }

  private:
    TrackedObject* head_ PLATFORM_GUARDED_BY(objectRegistryLock()) = nullptr;
    long count_ PLATFORM_GUARDED_BY(objectRegistryLock()) = 0;
};

TrackedObject::TrackedObject(const char* typeName) : typeName_(typeName) {
    ObjectRegistry::instance().add(this);
}

TrackedObject::~TrackedObject() {
    ObjectRegistry::instance().remove(this);
}

long liveObjectCount() {
    return ObjectRegistry::instance().count();
}
long outstandingReferenceCount() {
    return ObjectRegistry::instance().references();
}
std::vector<std::string> liveObjectDescriptions() {
    return ObjectRegistry::instance().names();
}

} // namespace platform
