// The operations through which the main loop drives the program's application object.
#pragma once

class simpleApp {
  public:
    virtual void onIdle() {}
    virtual void onInit() {}
    virtual void onDraw() {}
    virtual void onKey(char) {}
    virtual void firstPairHook(int, int) {}
    virtual void secondPairHook(int, int) {}
    virtual void firstTripleHook(int, int, int) {}
    virtual void secondTripleHook(int, int, int) {}
};
