// Module resolution hook (see limits.mjs): "node:test" resolves to the
// wrapper, except for the wrapper's own import of the real module.
const wrapper = new URL('./node_test.mjs', import.meta.url).href;

export async function resolve(specifier, context, next) {
  if ((specifier === 'node:test' || specifier === 'test') && context.parentURL !== wrapper) {
    return { url: wrapper, shortCircuit: true };
  }
  return next(specifier, context);
}
