// Widgets of more than one dashboard page: the meter of the overview's
// gauges, a stream's position and a library's drive, and how to update.
import { meterValue } from '../formats.js';
import { h, copyable, site } from '../dom.js';

export function meter(fraction, label, plain = false) {
  const { percent, tone } = meterValue(fraction, plain);
  return h(
    'div',
    {
      class: tone ? `meter ${tone}` : 'meter',
      role: 'meter',
      'aria-valuemin': 0,
      'aria-valuemax': 100,
      'aria-valuenow': Math.round(percent),
      'aria-label': label,
    },
    h('span', { style: { width: `${percent}%` } }),
  );
}

export function updateSteps(install) {
  if (install === 'native')
    return [h('p', {}, 'Run this on the server. Your libraries, settings and sign-ins are kept.'), copyable('sudo quillmar update')];
  if (install === 'docker')
    return [
      h(
        'p',
        {},
        'Pull the new image, then remove and recreate the container with the same command you started it with. Your data is in the quillmar-data volume and is kept.',
      ),
      copyable('docker pull quillmar/quillmar-server:latest'),
    ];
  return [
    h(
      'p',
      {},
      'Download the new version and replace the quillmar-server file, keeping the data folder. Or switch to the installer, which updates with one command. ',
      site('/download', 'Downloads'),
    ),
  ];
}
