'use strict';

// Runs axe-core in a page opened by the harness. The checker is evaluated through the debugging
// protocol, which the page's content policy does not govern.

const fs = require('node:fs');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Returns axe's violations on the page as it stands, each as "rule: target, target…".
async function axeViolations(page) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((violation) => `${violation.id}: ${violation.nodes
      .map((node) => `${node.target.join(' ')} (${node.failureSummary.split('\n')[1] ?? ''})`)
      .join('; ')}`);
  });
  return violations;
}

module.exports = { axeViolations };
