// Virtual calls through vtables, built without exceptions, RTTI or the C++
// library: every object lives on the stack of main, so no constructor table
// or allocator is needed.
#define NOINLINE __attribute__((noinline))

// Calls overridden methods through base pointers and runs a chain of template instances, leaving
// the results in a volatile array. Inputs come from the same array, so the compiler cannot work
// out the answers in advance.
volatile int sink[8];

struct Shape {
    int w, h;
    virtual int area() const { return 0; }
    virtual int sides() const { return 0; }
    // area() dispatches again here, so a Rect of 2 by 3 with k = 2 gives 12 without overriding
    // this.
    virtual int scaled(int k) const { return area() * k; }
};

struct Rect : Shape {
    int area() const override { return w * h; }
    int sides() const override { return 4; }
};

struct Tri : Shape {
    int area() const override { return w * h / 2; }
    int sides() const override { return 3; }
    int scaled(int k) const override { return area() * k + sides(); }
};

struct Square : Rect {
    int scaled(int k) const override { return w * w * k; }
};

NOINLINE int total(const Shape* const* shapes, int n, int k) {
    int t = 0;
    for (int i = 0; i < n; ++i) t += shapes[i]->area() + shapes[i]->sides() + shapes[i]->scaled(k);
    return t;
}

template <int N>
NOINLINE int folded(int x) {
    // The inner conditional stops instantiation at folded<0>, since both arms are compiled even
    // when N is 0.
    return N <= 0 ? x : folded<(N > 0 ? N - 1 : 0)>(x * 3 + N) + sink[N & 7];
}

extern "C" int main() {
    Rect r;
    Tri t;
    Square s;
    Shape plain;
    r.w = sink[0] + 2; r.h = 3;
    t.w = 4; t.h = sink[1] + 5;
    s.w = 6; s.h = 6;
    plain.w = plain.h = 1;
    const Shape* all[] = {&r, &t, &s, &plain};
    // With sink all zero, total gives 170 and folded<4>(0) gives 142, so 312 is stored.
    sink[4] = total(all, 4, sink[2] + 2) + folded<4>(sink[3]);
    // The low word of 3 keeps the divisor non-zero.
    sink[5] = int((static_cast<unsigned long long>(unsigned(sink[6])) << 32 | 5) %
                  (static_cast<unsigned long long>(unsigned(sink[7])) << 32 | 3));
    return 0;
}
