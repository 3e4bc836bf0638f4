// A library that calls a function it does not define and is not linked against: it can only be
// loaded where that function is already globally visible, so loading it shows both that every
// symbol is resolved at load time and that a library opened before keeps its symbols local.

extern "C" int kestova_sample_answer();

extern "C" __attribute__((visibility("default"))) int kestova_sample_answer_plus_one() {
  return kestova_sample_answer() + 1;
}
